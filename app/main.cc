// Process entry: the daemon (app/daemon.h), from the command line to the termination signal.
#include "app/daemon.h"

int main(int argc, char** argv) { return app::runDaemon(argc, argv); }
