// The desktop application's entry: prepares the process, builds the window shell with its
// handlers, the command dispatcher and the setup hook, and hands the main thread to the
// GTK event loop. Never returns: the process ends inside the loop (quit), or with the
// loop's exit code when the window is gone.
//
// Options: --automation lets a WebDriver session drive the window (WebKit automation; the
// driver reaches the app through WEBKIT_INSPECTOR_SERVER). Without a display the app
// says so in one line and exits non-zero.
#pragma once

namespace tessary::shell {

[[noreturn]] void run(int argc, char** argv);

}  // namespace tessary::shell
