// The application loop of the desktop front end.
#pragma once

namespace vantrel::desktop {

class AppDelegate;

// Runs the event loop of the existing QApplication with `delegate`: launching once the loop has
// started, termination when it quits (also when the last window closes, as the delegate asks).
// Ctrl+Q quits. Returns the loop's exit code.
int RunApplication(AppDelegate& delegate);

}  // namespace vantrel::desktop
