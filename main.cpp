// orvantis-vnet: the desktop program. It reads no command line.
#include "app.h"
#include "desktop_window.h"

int main() {
  // A second start ends here, before the stale-agent clean-up could end the first one's agent.
  if (!orv::webhost::ClaimDesktopInstance()) return 0;
  return orv::app::RunProgram(orv::webhost::RunDesktopWindow);
}
