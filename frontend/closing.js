// Closing the window keeps every recording complete. The shell tells the
// page before its window goes (the close button, the window manager's close
// or the program asked to end) with "tessaline:close-requested"; the page
// stops each open recording with its stop command and hands the shell the
// wait. A recording the window left open would list as incomplete, and an
// incomplete recording cannot be exported.
//
// A stop that does not answer within its limit lets the close go on: the
// shell closes the window after a limit of its own in any case.

const kStopLimitMs = 5000;

function withinLimit(work) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, kStopLimitMs);
    Promise.resolve()
      .then(work)
      .catch(() => undefined)
      .finally(() => {
        clearTimeout(timer);
        resolve();
      });
  });
}

// `terminals()` gives the open terminals now, each with its
// `stopRecording()` (nothing to do for one that does not record).
export function keepRecordingsWhenClosing(terminals) {
  let closing = null;
  window.addEventListener("tessaline:close-requested", (event) => {
    // A second request while the first still waits adds nothing.
    if (!closing) closing = Promise.all(terminals().map((terminal) => withinLimit(() => terminal.stopRecording())));
    event.detail.waitUntil(closing);
  });
}
