// The application's entry point: the shell, the capture service, and the event loop.
#pragma once

namespace shell {

// Names, version and icon of the application object; the icon is also the tray's image.
void apply_application_identity();

// Returns the exit code when the event loop ends (or at once for --version and for a launch
// handed to the running instance).
int run(int argc, char** argv);

}  // namespace shell
