// The parameter tests' board and vehicle, shared with this program.
#include "tests/core/param/ParamTestHal.cpp"
#include "tests/core/param/ParamTables.cpp"
