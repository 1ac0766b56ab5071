#include "lib/run.h"

int main(int argc, char** argv) { zanfo::run(argc, argv); }
