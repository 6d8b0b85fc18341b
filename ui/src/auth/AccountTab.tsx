import * as Dialog from "@radix-ui/react-dialog";
import { AlertCircle, CheckCircle2, Cloud, Loader2, LogOut, RefreshCw } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/ui/Button";
import type { SignInState } from "./signInState";

function Avatar({ name, image }: { name: string; image: string | null }) {
  if (image) return <img className="acct-avatar" src={image} alt="" data-testid="account-avatar" />;
  return (
    <div className="acct-avatar acct-avatar--letter" data-testid="account-avatar">
      {name.charAt(0).toUpperCase()}
    </div>
  );
}

export function AccountTab({ signIn }: { signIn: SignInState }) {
  const [confirming, setConfirming] = useState(false);
  if (signIn.isLoading) return <div className="placeholder">Loading...</div>;
  const user = signIn.user;
  if (!user) return null;
  const check = signIn.sessionCheck;
  const checking = check.status === "checking";
  return (
    <div className="acct" data-testid="account-tab">
      <div className="acct-card">
        <Avatar name={user.name} image={user.image} />
        <div className="acct-who">
          <div className="acct-line" data-testid="account-name">
            {user.name}
          </div>
          <div className="acct-line acct-email" data-testid="account-email">
            {user.email}
          </div>
        </div>
      </div>
      <div className="acct-box">
        <div className="acct-box-title">
          <Cloud size={14} />
          Cloud Sync
        </div>
        <p>Sessions can be synced from the History tab. Synced sessions are available at pacefold.</p>
        <Button
          size="sm"
          variant="outline"
          disabled={checking}
          onClick={() => void signIn.refreshSession()}
          data-testid="account-refresh"
        >
          {checking ? <Loader2 size={12} className="spin" /> : <RefreshCw size={12} />}
          Refresh account
        </Button>
        {check.status !== "idle" && check.message ? (
          <div className={`acct-status acct-status--${check.status}`} data-testid="account-check" data-status={check.status}>
            {check.status === "ok" ? (
              <CheckCircle2 size={12} />
            ) : check.status === "error" ? (
              <AlertCircle size={12} />
            ) : (
              <Loader2 size={12} className="spin" />
            )}
            <span>{check.message}</span>
          </div>
        ) : null}
      </div>
      <Dialog.Root open={confirming} onOpenChange={setConfirming}>
        <Dialog.Trigger asChild>
          <Button variant="ghost" className="acct-signout" data-testid="account-sign-out">
            <LogOut size={13} />
            Sign out
          </Button>
        </Dialog.Trigger>
        <Dialog.Portal>
          <Dialog.Overlay className="pf-overlay" />
          <Dialog.Content className="pf-dialog" data-testid="sign-out-dialog">
            <Dialog.Title>Sign out?</Dialog.Title>
            <Dialog.Description>You will be signed out from Pacefold on this device.</Dialog.Description>
            <div className="upd-actions">
              <Dialog.Close asChild>
                <Button variant="outline" size="sm" data-testid="sign-out-cancel">
                  Cancel
                </Button>
              </Dialog.Close>
              <Button
                variant="destructive"
                size="sm"
                data-testid="sign-out-confirm"
                onClick={() => {
                  setConfirming(false);
                  signIn.logout();
                }}
              >
                Sign out
              </Button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}
