// The line a failed step leaves for the run to report.
#pragma once

// One line saying which step failed and the system's reason: room for a
// system message of 300 characters of three UTF-8 bytes each, as a long one
// in Japanese or Chinese may be.
using failure_reason = char[960];
