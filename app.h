#pragma once
// The App object and the start-up sequence; filled in with the window host.
