// managertool: the certificate and device manager.
#include "ManagerToolApp.h"
#include "kv_build_settings.h"

int main(int argc, char **argv) { return KvManagerToolMain(argc, argv, KV_PATH_TOKEN_LIB); }
