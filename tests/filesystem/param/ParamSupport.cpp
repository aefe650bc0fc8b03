// The parameter tests' board and vehicle, and the FAT layer's hooks of the
// file-system tests (the front end brings the SD back end along), shared
// with this program.
#include "tests/core/param/ParamTestHal.cpp"
#include "tests/core/param/ParamTables.cpp"
#include "tests/filesystem/FatHooks.cpp"
