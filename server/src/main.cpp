// quillbeckd: the team server. Without words on the command line it serves
// the HTTP API; with words it runs one maintenance command on its data
// directory and exits.
#include "daemon_options.h"
#include "daemon_server.h"

int main(int argc, char** argv) { return server::runDaemon(argc, argv, server::DaemonOptions{}); }
