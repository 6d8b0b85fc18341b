// The History, Account and Settings tabs and the sign-in screen in their first form: enough for
// the main window to gate and switch tabs. Their full views build on the same props.
import { User } from "lucide-react";
import type { SignInState } from "../auth/signInState";
import { Button } from "../components/ui/Button";

export function SignInScreen({ signIn, onOpenSettings }: { signIn: SignInState; onOpenSettings: () => void }) {
  return (
    <div className="center-card" data-testid="sign-in-screen">
      <div className="avatar-ring">
        <User size={20} />
      </div>
      <h2>Sign-In to Pacefold</h2>
      <span className="note">(required during beta)</span>
      {signIn.error ? <span className="err">{signIn.error}</span> : null}
      <div className="row-actions">
        <Button size="sm" onClick={signIn.login}>
          Sign in
        </Button>
        <Button size="sm" variant="outline" onClick={onOpenSettings}>
          Open settings
        </Button>
      </div>
    </div>
  );
}

export function AccountTab({ signIn }: { signIn: SignInState }) {
  if (signIn.isLoading) return <div className="placeholder">Loading...</div>;
  if (!signIn.user) return null;
  return (
    <div className="center-card" data-testid="account-tab">
      <strong>{signIn.user.name}</strong>
      <span className="note">{signIn.user.email}</span>
      <Button size="sm" variant="ghost" onClick={signIn.logout}>
        Sign out
      </Button>
    </div>
  );
}

export function SettingsTab(_props: { detectedAcDir: string | null; isAdmin: boolean }) {
  return (
    <div className="placeholder" data-testid="settings-tab">
      Settings
    </div>
  );
}
