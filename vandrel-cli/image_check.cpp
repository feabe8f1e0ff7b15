/*
 * Lets image_file judge the file and turns its error into an exit status: kExitNoInput when
 * unopened, otherwise kExitDataError.
 */
#include "image_check.h"

#include <cerrno>

#include "dfu/image_file.h"
#include "exit_status.h"

ImageCheck checkImage(const std::string& path)
{
    const image_file file(path.c_str());
    ImageCheck check;
    if (file.error() != 0) {
        check.exitStatus = file.unopened() ? kExitNoInput : kExitDataError;
        check.problem = file.problem();
        return check;
    }
    check.size = file.size();
    return check;
}
