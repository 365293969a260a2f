// Updates: refused by this build.
#include "request/publish.h"

int publish_request(http_request* request) {
    request->status = STATUS_FORBIDDEN;
    return -1;
}
