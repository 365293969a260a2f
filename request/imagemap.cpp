// Image maps: no region is resolved by this build.
#include "request/imagemap.h"

int image_map(http_request* request) {
    request->status = STATUS_NOT_FOUND;
    return 0;
}
