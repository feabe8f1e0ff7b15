// What the library file says about itself, in a section of its own so that a user reads it
// back with `readelf -p .tw_file_info libtw.so.1` (or finds it with `strings`). The section
// is allocated and the array marked used, so neither the compiler, the linker nor strip
// drops it.

namespace {

__attribute__((section(".tw_file_info"), used)) constexpr char kFileInfo[] =
    "FileDescription=Tarnwell interface library\0"
    "ProductName=Tarnwell\0"
    "FileVersion=" LIBTW_FILE_VERSION "\0"
    "ProductVersion=" LIBTW_FILE_VERSION;

} // namespace
