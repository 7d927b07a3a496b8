#include "platform/LocaleIds.h"

#include <QByteArray>

#include <cstring>

namespace {

struct Entry {
    const char *name; // language[_TERRITORY][@modifier], as in POSIX locale names
    quint32 lcid;
    quint32 codePage;
};

// Windows' numbers for the locales a player of the service is likely to run. The first
// entry of a language is its main one. Code page 0 is Windows' own answer for languages
// written in Unicode only.
// clang-format off
constexpr Entry table[] = {
    {"en_US", 1033, 1252},   {"en_GB", 2057, 1252},   {"en_AU", 3081, 1252},   {"en_CA", 4105, 1252},
    {"en_NZ", 5129, 1252},   {"en_IE", 6153, 1252},   {"en_ZA", 7177, 1252},   {"en_IN", 16393, 1252},
    {"ru_RU", 1049, 1251},   {"ru_MD", 2073, 1251},   {"uk_UA", 1058, 1251},   {"be_BY", 1059, 1251},
    {"bg_BG", 1026, 1251},   {"mk_MK", 1071, 1251},   {"kk_KZ", 1087, 1251},   {"ky_KG", 1088, 1251},
    {"tt_RU", 1092, 1251},   {"mn_MN", 1104, 1251},   {"tg_TJ", 1064, 1251},   {"sr_RS", 10266, 1251},
    {"sr_RS@latin", 9242, 1250},                      {"uz_UZ", 1091, 1254},   {"uz_UZ@cyrillic", 2115, 1251},
    {"az_AZ", 1068, 1254},   {"tr_TR", 1055, 1254},   {"cs_CZ", 1029, 1250},   {"sk_SK", 1051, 1250},
    {"pl_PL", 1045, 1250},   {"hu_HU", 1038, 1250},   {"ro_RO", 1048, 1250},   {"hr_HR", 1050, 1250},
    {"sl_SI", 1060, 1250},   {"sq_AL", 1052, 1250},   {"bs_BA", 5146, 1250},   {"et_EE", 1061, 1257},
    {"lv_LV", 1062, 1257},   {"lt_LT", 1063, 1257},   {"de_DE", 1031, 1252},   {"de_CH", 2055, 1252},
    {"de_AT", 3079, 1252},   {"de_LU", 4103, 1252},   {"fr_FR", 1036, 1252},   {"fr_BE", 2060, 1252},
    {"fr_CA", 3084, 1252},   {"fr_CH", 4108, 1252},   {"it_IT", 1040, 1252},   {"it_CH", 2064, 1252},
    {"es_ES", 3082, 1252},   {"es_MX", 2058, 1252},   {"es_AR", 11274, 1252},  {"pt_BR", 1046, 1252},
    {"pt_PT", 2070, 1252},   {"nl_NL", 1043, 1252},   {"nl_BE", 2067, 1252},   {"da_DK", 1030, 1252},
    {"sv_SE", 1053, 1252},   {"sv_FI", 2077, 1252},   {"nb_NO", 1044, 1252},   {"no_NO", 1044, 1252},
    {"nn_NO", 2068, 1252},   {"fi_FI", 1035, 1252},   {"is_IS", 1039, 1252},   {"fo_FO", 1080, 1252},
    {"ca_ES", 1027, 1252},   {"eu_ES", 1069, 1252},   {"gl_ES", 1110, 1252},   {"ga_IE", 2108, 1252},
    {"cy_GB", 1106, 1252},   {"af_ZA", 1078, 1252},   {"id_ID", 1057, 1252},   {"ms_MY", 1086, 1252},
    {"sw_KE", 1089, 1252},   {"el_GR", 1032, 1253},   {"he_IL", 1037, 1255},   {"ar_SA", 1025, 1256},
    {"ar_EG", 3073, 1256},   {"fa_IR", 1065, 1256},   {"ur_PK", 1056, 1256},   {"vi_VN", 1066, 1258},
    {"th_TH", 1054, 874},    {"ja_JP", 1041, 932},    {"zh_CN", 2052, 936},    {"zh_SG", 4100, 936},
    {"zh_TW", 1028, 950},    {"zh_HK", 3076, 950},    {"ko_KR", 1042, 949},    {"hy_AM", 1067, 0},
    {"ka_GE", 1079, 0},      {"hi_IN", 1081, 0},
};
// clang-format on

constexpr Entry fallback = table[0]; // en_US

const Entry *find(const QByteArray &name)
{
    for (const Entry &entry : table) {
        if (name == entry.name)
            return &entry;
    }
    return nullptr;
}

// The language's main entry: the first whose name starts with "ll_".
const Entry *findLanguage(const QByteArray &language)
{
    for (const Entry &entry : table) {
        if (std::strncmp(entry.name, language.constData(), size_t(language.size())) == 0 &&
            entry.name[language.size()] == '_')
            return &entry;
    }
    return nullptr;
}

const Entry &lookup(QByteArray name)
{
    // language[_TERRITORY][.codeset][@modifier]; Windows numbers ignore the code set.
    const int at = name.indexOf('@');
    const QByteArray modifier = at >= 0 ? name.mid(at) : QByteArray();
    if (at >= 0)
        name.truncate(at);
    const int dot = name.indexOf('.');
    if (dot >= 0)
        name.truncate(dot);
    const int underscore = name.indexOf('_');
    const QByteArray language = underscore >= 0 ? name.left(underscore) : name;
    if (language.isEmpty())
        return fallback;

    for (const QByteArray &candidate : {name + modifier, name}) {
        if (const Entry *entry = find(candidate))
            return *entry;
    }
    if (const Entry *entry = findLanguage(language))
        return *entry;
    return fallback; // "C", "POSIX" and unknown languages
}

} // namespace

LocaleIds LocaleIds::current()
{
    QByteArray name;
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = qgetenv(variable);
        if (!name.isEmpty())
            break;
    }
    const Entry &entry = lookup(name);
    return LocaleIds{entry.lcid, entry.lcid, entry.codePage};
}
