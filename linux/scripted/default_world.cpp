// The world of the vornik-sim binary: line commands on standard input, observations on standard
// output, interactive at a terminal.
#include <unistd.h>

#include <iostream>

#include "sim.h"

namespace vornik::sim {

std::unique_ptr<World> make_default_world() {
    auto w = std::make_unique<ScriptedWorld>(std::cin, std::cout, isatty(STDIN_FILENO) != 0,
                                             STDIN_FILENO);
    w->start();
    return w;
}

}  // namespace vornik::sim
