#include "platform/XkbSymbols.h"

#include <QStringList>

namespace {

// Symbols files that settings other than the layout add to the name (the model,
// options such as the group switch key or Compose), and files without a language.
constexpr const char *notLayouts[] = {
    "pc",     "inet",      "altwin", "capslock", "compose",  "ctrl",   "eurosign", "group", "keypad",
    "kpdl",   "level2",    "level3", "level5",   "nbsp",     "parens", "rupeesign", "shift", "srvr_ctrl",
    "terminate", "typo",   "empty",  "trans",    "olpc",     "apple",  "japan",    "korean", "numpad",
    "caps",   "aliases",   "jolla",
};

struct Language {
    const char *layout;
    const char *language;
};

// Every layout of the XKB rules that stands for one language, by the language whose
// speakers it is made for. Regional English and French layouts ("au", "cm", "cd")
// give their language; "be" is the Belgian AZERTY layout, taken as Dutch, the
// language most of its users write; "no" is Bokmål, as Windows names it ("nb");
// "me" is Serbian as Windows has no Montenegrin.
constexpr Language languages[] = {
    {"us", "en"},   {"gb", "en"},   {"au", "en"},   {"cm", "en"},   {"gh", "en"},   {"ng", "en"},
    {"za", "en"},   {"ie", "ga"},   {"ca", "fr"},   {"cd", "fr"},   {"tg", "fr"},   {"fr", "fr"},
    {"ru", "ru"},   {"ua", "uk"},   {"by", "be"},   {"kz", "kk"},   {"kg", "ky"},   {"tj", "tg"},
    {"uz", "uz"},   {"tm", "tk"},   {"az", "az"},   {"am", "hy"},   {"ge", "ka"},   {"mn", "mn"},
    {"de", "de"},   {"at", "de"},   {"ch", "de"},   {"nl", "nl"},   {"be", "nl"},   {"dk", "da"},
    {"se", "sv"},   {"no", "nb"},   {"fi", "fi"},   {"is", "is"},   {"fo", "fo"},   {"ee", "et"},
    {"lv", "lv"},   {"lt", "lt"},   {"pl", "pl"},   {"cz", "cs"},   {"sk", "sk"},   {"hu", "hu"},
    {"ro", "ro"},   {"md", "ro"},   {"bg", "bg"},   {"rs", "sr"},   {"me", "sr"},   {"hr", "hr"},
    {"ba", "bs"},   {"si", "sl"},   {"mk", "mk"},   {"al", "sq"},   {"gr", "el"},   {"mt", "mt"},
    {"it", "it"},   {"es", "es"},   {"latam", "es"}, {"pt", "pt"},  {"br", "pt"},   {"tr", "tr"},
    {"il", "he"},   {"ara", "ar"},  {"eg", "ar"},   {"ma", "ar"},   {"sy", "ar"},   {"iq", "ar"},
    {"ir", "fa"},   {"af", "fa"},   {"pk", "ur"},   {"in", "hi"},   {"bd", "bn"},   {"np", "ne"},
    {"lk", "si"},   {"mv", "dv"},   {"bt", "dz"},   {"mm", "my"},   {"th", "th"},   {"la", "lo"},
    {"kh", "km"},   {"vn", "vi"},   {"cn", "zh"},   {"tw", "zh"},   {"jp", "ja"},   {"kr", "ko"},
    {"id", "id"},   {"jv", "jv"},   {"my", "ms"},   {"ph", "tl"},   {"mao", "mi"},  {"epo", "eo"},
    {"et", "am"},   {"ke", "sw"},   {"tz", "sw"},   {"sn", "wo"},   {"ml", "bm"},   {"bw", "tn"},
};

// Variants written for another language than their layout's.
constexpr Language variantLanguages[] = {
    {"ca(eng)", "en"},     {"ca(ike)", "iu"},      {"in(eng)", "en"},   {"es(cat)", "ca"},
    {"ch(fr)", "fr"},      {"ch(fr_nodeadkeys)", "fr"}, {"ch(fr_sundeadkeys)", "fr"}, {"ch(fr_mac)", "fr"},
    {"ru(tt)", "tt"},      {"ru(ba)", "ba"},       {"gb(gla)", "gd"},
};

// A part of the name without its group index; the index, 1 when absent.
QString withoutGroupIndex(const QString &part, int &index)
{
    const int colon = part.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        index = 1;
        return part;
    }
    bool ok = false;
    index = part.mid(colon + 1).toInt(&ok);
    if (!ok)
        index = 0; // a malformed index names no group
    return part.left(colon);
}

QString withoutVariant(const QString &layout)
{
    const int paren = layout.indexOf(QLatin1Char('('));
    return paren < 0 ? layout : layout.left(paren);
}

bool isLayout(const QString &file)
{
    const QByteArray name = file.toLatin1();
    for (const char *other : notLayouts) {
        if (name == other)
            return false;
    }
    return !name.isEmpty();
}

} // namespace

namespace XkbSymbols {

QString layoutOfGroup(const QString &symbols, int group)
{
    if (group < 0)
        return QString();
    const QStringList parts = symbols.split(QLatin1Char('+'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        int index = 0;
        QString layout = withoutGroupIndex(part.trimmed(), index);
        layout = layout.mid(layout.lastIndexOf(QLatin1Char('/')) + 1);
        if (index == group + 1 && isLayout(withoutVariant(layout)))
            return layout;
    }
    return QString();
}

QString languageOfLayout(const QString &layout)
{
    const QByteArray full = layout.trimmed().toLower().toLatin1();
    for (const Language &entry : variantLanguages) {
        if (full == entry.layout)
            return QLatin1String(entry.language);
    }
    const QByteArray base = withoutVariant(QString::fromLatin1(full)).toLatin1();
    for (const Language &entry : languages) {
        if (base == entry.layout)
            return QLatin1String(entry.language);
    }
    return QString();
}

} // namespace XkbSymbols
