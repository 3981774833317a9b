#include "startup.h"

#include "platform.h"
#include "diag.h"

namespace vornik {

int run() {
    if (pthread_main_np() == 0) stop("main() must run on the main thread");
    return 0;
}

}  // namespace vornik
