// The one export macro: every function or variable that the two driver libraries
// export carries it. Free functions are also declared with C linkage.
#pragma once

#define KQG_EXPORT __attribute__((visibility("default")))
