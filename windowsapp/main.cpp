// Process entry only: the arguments after the program name go to the
// start-up sequence; the exit code is its outcome.
#include "app/startup.h"

int main(int argc, char** argv) { return morvia::processMain(argc, argv); }
