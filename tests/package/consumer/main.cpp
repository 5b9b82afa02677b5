// A program that knows Orbisto only as an installed package: one lookup, its record printed.
#include <orbisto/orbisto.h>
#include <orbisto/services.h>
#include <orbisto/version.h>

#include <iostream>

int main(int argc, char** argv) {
  using namespace orbisto;
  const char* address = argc > 1 ? argv[1] : "8.8.8.8";
  try {
    const auto provider =
        TOrbisto::New()->SetIP(address)->SelectProvider(TOrbistoProviderKind::IPInfo);
    const auto response = provider->GetRequest()->Execute();
    std::cout << ORBISTO_VERSION << ' ' << OrbistoServices().size() << ' ' << response->GetCity()
              << '\n';
  } catch (const EOrbistoRequestException& e) {
    std::cerr << ExceptionKindText(e.Kind()) << ": " << e.what() << '\n';
    return 1;
  }
  return 0;
}
