/*
 * Makes Qt's widgets and the web view speak Brazilian Portuguese by setting the default locale and
 * installing translators on the application. The built-in table goes in first, then whichever of
 * Qt's two translation files load, so a lookup reaches the table only when the files have no
 * answer. The table matches exact English source texts in two web-view contexts; for other
 * requests it returns a null string, which sends Qt on to the next translator.
 */
#include "window/translations.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace orbisto {

namespace {

struct TText {
  const char* English;
  const char* Portuguese;
};

// The web view's context-menu texts, as the web engine asks for them.
constexpr std::array kWebViewTexts = {
    TText{"Back", "Voltar"},
    TText{"Forward", "Avançar"},
    TText{"Reload", "Recarregar"},
    TText{"Stop", "Parar"},
    TText{"Reload and Bypass Cache", "Recarregar sem cache"},
    TText{"Cut", "Recortar"},
    TText{"Copy", "Copiar"},
    TText{"Paste", "Colar"},
    TText{"Paste and match style", "Colar sem formatação"},
    TText{"Undo", "Desfazer"},
    TText{"Redo", "Refazer"},
    TText{"Select all", "Selecionar tudo"},
    TText{"Unselect", "Desmarcar"},
    TText{"Open link in this window", "Abrir link nesta janela"},
    TText{"Open link in new window", "Abrir link em nova janela"},
    TText{"Open link in new tab", "Abrir link em nova guia"},
    TText{"Open link in new background tab", "Abrir link em nova guia em segundo plano"},
    TText{"Copy link address", "Copiar endereço do link"},
    TText{"Save link", "Salvar link"},
    TText{"Copy image", "Copiar imagem"},
    TText{"Copy image address", "Copiar endereço da imagem"},
    TText{"Save image", "Salvar imagem"},
    TText{"Copy media address", "Copiar endereço da mídia"},
    TText{"Save media", "Salvar mídia"},
    TText{"Show controls", "Mostrar controles"},
    TText{"Loop", "Repetir"},
    TText{"Toggle Play/Pause", "Reproduzir/pausar"},
    TText{"Toggle Mute", "Ativar/desativar som"},
    TText{"Exit full screen", "Sair da tela cheia"},
    TText{"Save page", "Salvar página"},
    TText{"View page source", "Ver código-fonte da página"},
    TText{"Inspect", "Inspecionar"},
    TText{"Close Page", "Fechar página"},
};

class TWebViewTranslator : public QTranslator {
 public:
  QString translate(const char* pContext, const char* pSourceText, const char* /*pDisambiguation*/,
                    int /*pN*/) const override {
    // The context test keeps common words such as "Copy" from being translated here when other
    // parts of the program ask for them.
    if (pContext == nullptr || pSourceText == nullptr ||
        (std::strcmp(pContext, "RenderViewContextMenuQt") != 0 &&
         std::strcmp(pContext, "QWebEnginePage") != 0)) {
      return {};
    }
    for (const TText& text : kWebViewTexts) {
      if (std::strcmp(text.English, pSourceText) == 0) {
        return QString::fromUtf8(text.Portuguese);
      }
    }
    return {};
  }
  // This translator loads no file, so the base class would report it as empty; installTranslator
  // announces a language change only for one that is not.
  bool isEmpty() const override { return false; }
};

}  // namespace

bool LoadPortuguese(QCoreApplication& pApplication) {
  const QLocale portuguese(QLocale::Portuguese, QLocale::Brazil);
  // The web engine takes the language of its own texts (built-in pages, the page's
  // navigator.language) from the default locale when it starts.
  QLocale::setDefault(portuguese);

  // The application owns what it has installed. Searched last-installed first: Qt's own
  // files, where they hold a text, win over the table.
  const auto install = [&pApplication](std::unique_ptr<QTranslator> pTranslator) {
    // The parent takes over ownership before release() gives up the pointer, so the translator
    // lives as long as the application.
    pTranslator->setParent(&pApplication);
    QCoreApplication::installTranslator(pTranslator.release());
  };
  install(std::make_unique<TWebViewTranslator>());
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  bool loaded = false;
  for (const char* name : {"qtbase", "qtwebengine"}) {
    auto file = std::make_unique<QTranslator>();
    // The locale completes the file name, as in qtbase_pt_BR. A translator that fails to load is
    // destroyed at the end of its pass.
    if (file->load(portuguese, QString::fromLatin1(name), QStringLiteral("_"), folder)) {
      install(std::move(file));
      // Only qtbase decides the result; a missing qtwebengine file does not make it false.
      loaded = loaded || std::strcmp(name, "qtbase") == 0;
    }
  }
  return loaded;
}

}  // namespace orbisto
