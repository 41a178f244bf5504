/*
 * Passes the command line to quorvex_main and returns its status.
 */
#include "proxy/manager.h"

int main(int argc, char **argv) {
    return quorvex_main(argc, argv);
}
