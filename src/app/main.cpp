#include "app/startup.h"

int main(int argc, char** argv) { return pelmar::app::run(argc, argv); }
