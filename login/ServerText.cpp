/*
 * Puts received text into a label, deciding first whether the label may treat it as markup. show
 * cuts the text, then checks the cut result, so what was checked is exactly what is shown. One
 * disallowed tag or attribute turns the whole text plain; nothing is stripped out.
 */
#include "login/ServerText.h"

#include <QLabel>
#include <QRegularExpression>
#include <QSet>

namespace {

// Tag name to the attributes it may carry.
bool attributeAllowed(const QString &tag, const QString &attribute)
{
    // Tags other than these two may carry no attributes, so a span with a style is refused.
    if (tag == QLatin1String("a"))
        return attribute == QLatin1String("href");
    if (tag == QLatin1String("font"))
        return attribute == QLatin1String("color") || attribute == QLatin1String("size") ||
               attribute == QLatin1String("face");
    return false;
}

bool tagAllowed(const QString &tag)
{
    static const QSet<QString> inlineTags{"a",   "b",    "i", "u",  "s",    "strong", "em",
                                          "big", "small", "span", "p", "br", "font"};
    return inlineTags.contains(tag);
}

} // namespace

QString ServerText::bounded(const QString &text)
{
    if (text.size() <= maxChars)
        return text;
    int end = maxChars;
    // Sizes count UTF-16 units: if unit 1999 is the first half of a pair, 1999 units are kept and
    // not 2000.
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QString::fromUtf8(cutMark);
}

bool ServerText::markupAllowed(const QString &text)
{
    static const QRegularExpression tagPattern(
        QStringLiteral("<\\s*/?\\s*([a-z0-9]+)((?:\\s+[a-z-]+\\s*=\\s*(?:\"[^\"<>]*\"|'[^'<>]*'|[^\\s\"'<>]+))*)\\s*/?\\s*>"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression attributePattern(QStringLiteral("([a-z-]+)\\s*=\\s*(?:\"[^\"]*\"|'[^']*'|\\S+)"),
                                                     QRegularExpression::CaseInsensitiveOption);
    int tags = 0;
    // Every "<" must open a tag of the allowed kind: the label's parser is more
    // forgiving than this, and whatever it would take for markup has to pass here.
    for (int at = text.indexOf(QLatin1Char('<')); at >= 0; at = text.indexOf(QLatin1Char('<'), at + 1)) {
        // Closing tags count too, so 16 allows eight pairs such as <b>x</b>.
        if (++tags > maxTags)
            return false;
        // Anchored at this "<"; otherwise the "<" in "2 < 3 <b>" would be passed over for the
        // later tag.
        const QRegularExpressionMatch tag =
            tagPattern.match(text, at, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
        if (!tag.hasMatch())
            return false;
        const QString name = tag.captured(1).toLower();
        if (!tagAllowed(name))
            return false;
        auto attributes = attributePattern.globalMatch(tag.captured(2));
        while (attributes.hasNext()) {
            if (!attributeAllowed(name, attributes.next().captured(1).toLower()))
                return false;
        }
    }
    return true;
}

void ServerText::show(QLabel *label, const QString &text)
{
    const QString shown = bounded(text);
    // The format goes first, so the new text is never laid out under the previous call's format.
    label->setTextFormat(markupAllowed(shown) ? Qt::AutoText : Qt::PlainText);
    label->setText(shown);
}
