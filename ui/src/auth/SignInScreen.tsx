import { User } from "lucide-react";
import { Button } from "../components/ui/Button";
import type { SignInState } from "./signInState";

// Shown in place of every tab but Settings while nobody is signed in.
export function SignInScreen({ signIn, onOpenSettings }: { signIn: SignInState; onOpenSettings: () => void }) {
  return (
    <div className="center-card" data-testid="sign-in-screen">
      <div className="avatar-ring">
        <User size={20} />
      </div>
      <h2>Sign-In to Pacefold</h2>
      <span className="note">(required during beta)</span>
      {signIn.error ? (
        <span className="err" data-testid="sign-in-error">
          {signIn.error}
        </span>
      ) : null}
      <div className="row-actions">
        <Button size="sm" onClick={signIn.login} data-testid="sign-in-button">
          Sign in
        </Button>
        <Button size="sm" variant="outline" onClick={onOpenSettings}>
          Open settings
        </Button>
      </div>
    </div>
  );
}
