/* Built against the installed libtw, once through pkg-config and once through CMake's
   find_package: the header compiles as C and the library links and loads. */
#include <libtw.h>

int main(void)
{
    kdev_set_debug_level(3);
    return kdev_get_debug_level() == 3 ? 0 : 1;
}
