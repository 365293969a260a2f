// Directory listings: none is written by this build.
#include "request/listing.h"

int list_directory(http_request*) { return 0; }
