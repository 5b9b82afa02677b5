/*
 * Holds a parsed JSON tree whose root is an object. Parse returns null for anything else, which is
 * why the other methods use Root without checking it.
 */
#include <orbisto/jsontext.h>

#include "lookup/platform/json.h"

namespace orbisto {

struct ORBISTO_LOCAL TOrbistoJSONText::TImpl {
  std::unique_ptr<TJSONValue> Root;
};

TOrbistoJSONText::TOrbistoJSONText(std::unique_ptr<TImpl> pImpl) : FImpl(std::move(pImpl)) {}

// Defaulted here because destroying FImpl needs the complete TImpl.
TOrbistoJSONText::~TOrbistoJSONText() = default;

std::unique_ptr<TOrbistoJSONText> TOrbistoJSONText::Parse(std::string_view pJSON) {
  std::unique_ptr<TJSONValue> root = ParseJSONValue(pJSON);
  if (!root || !root->IsObject()) {
    return nullptr;
  }
  auto impl = std::make_unique<TImpl>();
  impl->Root = std::move(root);
  return std::unique_ptr<TOrbistoJSONText>(new TOrbistoJSONText(std::move(impl)));
}

std::string TOrbistoJSONText::Format(int pIndent) const {
  return FImpl->Root->Format(pIndent);
}

bool TOrbistoJSONText::TryReadText(std::string_view pName, std::string& pText) const {
  // Without the namespace, the name would find this method itself.
  return orbisto::TryReadText(FImpl->Root.get(), pName, pText);
}

}  // namespace orbisto
