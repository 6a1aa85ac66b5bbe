// The hosted API, reached through the desktop bridge's
// `desktop_api_request`, which holds the saved sign-in.

// The hosted API of this build: the sign-in, the terminal identities and
// the saved sign-in all belong to this one origin.
export const API_ORIGIN = new URL(TESSALINE_API_ENDPOINT).origin;

// ---- The hosted API through the bridge ------------------------------------------

export function apiRequest(method, path, body) {
  const request = { url: API_ORIGIN + path, method, headers: {} };
  if (body !== undefined) {
    request.headers["content-type"] = "application/json";
    request.body = { kind: "text", value: JSON.stringify(body) };
  }
  return Ipc.invoke("desktop_api_request", { request });
}

export function apiFailure(response) {
  try {
    const body = JSON.parse(response.body);
    if (body && typeof body.error === "string") return "Sign-in failed: " + body.error.replaceAll("_", " ") + ".";
  } catch (error) {
    // not JSON: the status says enough
  }
  return "Sign-in failed with status " + response.status + ".";
}

export function userOf(response, fallback) {
  try {
    const body = JSON.parse(response.body);
    if (body && typeof body.user === "object" && body.user) return body.user;
  } catch (error) {
    // an unreadable body still means the status did
  }
  return fallback;
}
