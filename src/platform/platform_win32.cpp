// Windows side of the platform layer.
#ifdef _WIN32
#include "platform.h"
#endif
