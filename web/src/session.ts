// The administrator's session: the token and user name in local storage.
// The console never decodes the token; the server tells when it is invalid.

export const TOKEN_KEY = "qor_token";
export const USER_KEY = "qor_user";

export function getToken(): string {
  return localStorage.getItem(TOKEN_KEY) ?? "";
}

export function storeSession(token: string, username: string): void {
  localStorage.setItem(TOKEN_KEY, token);
  localStorage.setItem(USER_KEY, username);
}

export function clearSession(): void {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(USER_KEY);
}

// Ends an expired session: forgets it and loads the login page afresh (a
// full navigation, so no screen state survives).
export function endSession(): void {
  clearSession();
  if (!window.location.href.includes("/login")) window.location.assign("/admin/login");
}
