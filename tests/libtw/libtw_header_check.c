/* Compiled as C17 and as C89: libtw.h must stay a header that a C program can include. The tests call
   these functions, so the C declarations are also linked against the library's definitions. */
#include <stddef.h>

#include "libtw.h"

int libtw_level_through_c(int level)
{
    kdev_set_debug_level(level);
    return kdev_get_debug_level();
}

int libtw_close_from_c(void)
{
    struct libusb_device_handle* handle = NULL;
    return tw_close(&handle) == TW_SUCCESS && handle == NULL ? TW_VERSION_BLOCK_SIZE : -1;
}
