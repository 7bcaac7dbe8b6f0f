// main.cpp: the program Symbind, the symbol databases linker.
#include "kvui_app.h"
#include "sym_app.h"

CLinkerApp theApp;

int main(int argc, char** argv) { return kvui_app_main(argc, argv); }
