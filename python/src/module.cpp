/*
 * Builds the _orbisto extension module, setting up the shared module state before the functions
 * and classes that use it.
 */
#include <orbisto/version.h>

#include "binding.h"

PYBIND11_MODULE(_orbisto, pModule) {
  pModule.doc() = "The Orbisto library's lookups, as the orbisto package uses them.";
  pModule.attr("version") = ORBISTO_VERSION;
  orbisto::python::InitModuleState();
  orbisto::python::DefineLookup(pModule);
  orbisto::python::DefineStream(pModule);
  orbisto::python::DefineColumns(pModule);
  orbisto::python::DefineDatabase(pModule);
}
