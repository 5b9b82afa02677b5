// An IPInfo stand-in for the package test: prints its base URL, answers until stdin closes.
#include <iostream>
#include <string>

#include "tests/support/fake_service.h"

int main() {
  orbisto::FakeService service;
  service.Answer(orbisto::FakeAnswer::JSON(R"({"ip":"8.8.8.8","city":"Mountain View"})"));
  std::cout << service.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
