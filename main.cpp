// orvantis-vnet: the desktop program. It reads no command line.
#include "app.h"
#include "desktop_window.h"

int main() { return orv::app::RunProgram(orv::webhost::RunDesktopWindow); }
