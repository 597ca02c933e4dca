/*
 * Passes the arguments and standard streams to run_zel_ktg, returning its result.
 */
#include <iostream>

#include "tools/cli.h"

int main(int argc, char **argv)
{
    return zel::tools::run_zel_ktg(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
