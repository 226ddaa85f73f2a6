// Process entry: prepares the global record and runs the main logic, whose result is
// the exit status.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "globals.h"
#include "settings.h"
#include "vexilsfx.h"

int main(int argc, char** argv) {
    // A descriptor 0, 1 or 2 that is closed would be handed out to the archive on open,
    // and a question would then read the archive or a message write into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int nul = open("/dev/null", O_RDWR);
            if (nul >= 0 && nul != fd) {
                dup2(nul, fd);
                close(nul);
            }
        }
    }
    globalsCtor();
#ifdef VEXILSFX_NO_SELF_IMAGE
    // Built for systems without /proc: the own file is found from argv[0] and PATH.
    self_image_path = nullptr;
#endif
    return vexil(argc, argv);
}
