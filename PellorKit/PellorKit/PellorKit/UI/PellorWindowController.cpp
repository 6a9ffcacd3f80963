/*
 * Builds the update window in code and turns its button clicks into delegate calls. The
 * constructor creates every control from the application's record and the optional texts, fills in
 * the release notes and places the window on the primary screen; showWindow() then makes it
 * visible. Update, Skip and Later call the delegate first and close the window afterwards, while
 * the close button only closes it. The layout is computed from the bottom edge upwards, each row
 * relative to the one above it, and Frame() converts the results to Qt's coordinates.
 */
#include "PellorWindowController.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>

#include "../PellorAppInfoObject.h"
#include "../PellorUIConfiguration.h"
#include "PLKButton.h"
#include "PLKView.h"
#include "PLKWindow.h"

namespace {

const QColor kTextColor(0x50, 0x50, 0x50);
const QColor kVersionBackground(0xEE, 0xEE, 0xEE);
const QColor kUpdateBackground(0x17, 0x9B, 0xF7);
const QColor kLightGrey(0xAA, 0xAA, 0xAA);

// The layout's faces, then what this system has; sizes are in pixels, as points are on the
// layout's screens.
QFont Font(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setFamilies({QStringLiteral("Helvetica Neue"), QStringLiteral("Helvetica"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("Noto Sans")});
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The version's label: its text on a grey pill (corner radius 10).
class PillLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath pill;
        pill.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(pill, kVersionBackground);
        // The first painter must end here, since QLabel::paintEvent opens its own on the same
        // widget and two cannot be active at once. The text then lands on top of the pill.
        painter.end();
        QLabel::paintEvent(event);
    }
};

void SetUpLabel(QLabel* label, const QFont& font, Qt::Alignment alignment)
{
    label->setFont(font);
    // Callers pass the horizontal alignment only; vertical centring is added for every label.
    label->setAlignment(alignment | Qt::AlignVCenter);
    // Server texts are shown as they are: no markup, no links.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    // Presses fall through to the background, which moves the window.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kTextColor);
    label->setPalette(palette);
}

QLabel* Label(QWidget* parent, const QRect& frame, const QFont& font, Qt::Alignment alignment)
{
    auto* label = new QLabel(parent);
    label->setGeometry(frame);
    SetUpLabel(label, font, alignment);
    return label;
}

// The parent owns the button. No background is set here, so a button shows just its title unless
// the caller adds a colour, as is done for Update and close but not for Skip and Later.
PLKButton* Button(QWidget* parent, const QRect& frame, const QString& title, const QFont& font,
                  Qt::Alignment alignment, const QColor& titleColor)
{
    auto* button = new PLKButton(parent);
    button->setGeometry(frame);
    button->setText(title);
    button->setFont(font);
    button->setAlignment(alignment);
    button->setTitleColor(titleColor);
    return button;
}

}  // namespace

QRect PellorWindowController::Frame(int x, int y, int width, int height)
{
    // The y given is the frame's lower edge, so the height is subtracted too: the icon's
    // Frame(112, 345, 96, 96) gets the top edge 485 - 345 - 96 = 44.
    return QRect(x, kHeight - y - height, width, height);
}

// The configuration may be null and is read only during construction, its texts being copied, so
// it need not outlive this call. A null record is accepted as well and gives empty texts and no
// icon.
PellorWindowController::PellorWindowController(std::shared_ptr<PellorAppInfoObject> appObj,
                                               const PellorUIConfiguration* configure)
    : m_appObj(std::move(appObj))
{
    initializeWindow(configure);
}

PellorWindowController::~PellorWindowController()
{
    // The window is created without a parent, so the controller has to delete it. If it is already
    // gone, the QPointer is null and the delete does nothing.
    delete m_window;
}

QWidget* PellorWindowController::window() const
{
    return m_window;
}

void PellorWindowController::initializeWindow(const PellorUIConfiguration* configure)
{
    const int W = kWidth;
    auto* plkWindow = new PLKWindow(nullptr, Qt::WindowStaysOnTopHint);
    m_window = plkWindow;
    plkWindow->setObjectName(QStringLiteral("PellorUpdateWindow"));
    plkWindow->setFixedSize(kWidth, kHeight);
    plkWindow->setBackgroundColor(Qt::white);
    plkWindow->setMovableByWindowBackground(true);
    QWidget* window = plkWindow->mainView();

    // Created first so that it lies beneath its siblings; controls added later are stacked above
    // it.
    auto* background = new PLKView(window);
    background->setGeometry(Frame(0, 0, W, kHeight));

    m_ivIcon = new QLabel(window);
    m_ivIcon->setGeometry(Frame((W - 96) / 2, kHeight - 140, 96, 96));
    // An icon of any size is stretched to fill the 96 x 96 frame.
    m_ivIcon->setScaledContents(true);
    m_ivIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (m_appObj && !m_appObj->appIcon.isNull())
        m_ivIcon->setPixmap(QPixmap::fromImage(m_appObj->appIcon));

    // This and the later QRects (notesLabel, notes, update) hold layout frames, so y() is a
    // distance from the bottom edge. They must pass through Frame() before they reach a widget.
    // The rows follow from the icon at y 345: name 305, version 275, notes label 180, notes 135,
    // Update 80, Skip and Later 50. Moving one row shifts those below it.
    QRect icon = QRect((W - 96) / 2, kHeight - 140, 96, 96);
    int nameY = icon.y() - 40;
    m_lbName = Label(window, Frame(0, nameY, W, 36), Font(32, QFont::Light), Qt::AlignHCenter);
    m_lbName->setText(m_appObj ? m_appObj->appName : QString());

    m_lbVersion = new PillLabel(window);
    m_lbVersion->setGeometry(Frame((W - 110) / 2, nameY - 30, 110, 19));
    SetUpLabel(m_lbVersion, Font(13), Qt::AlignHCenter);
    QString versionFormat = configure && configure->versionText ? *configure->versionText : QStringLiteral("Version %@");
    QString latest = m_appObj ? m_appObj->latestVersion : QString();
    // Only the first "%@" is replaced: "Version %@" with 2.1 becomes "Version 2.1". A format
    // without the marker is shown unchanged, so the version number does not appear.
    int at = versionFormat.indexOf(QStringLiteral("%@"));
    m_lbVersion->setText(at < 0 ? versionFormat : versionFormat.replace(at, 2, latest));

    m_releaseNotesText = configure && configure->releaseNotesText ? *configure->releaseNotesText
                                                                  : QStringLiteral("Release Notes:");
    m_releaseNotesNoneText = m_releaseNotesText;
    QRect notesLabel((W - 250) / 2, nameY - 125, 250, 18);
    m_lbReleaseNotes = Label(window, Frame(notesLabel.x(), notesLabel.y(), 250, 18), Font(12), Qt::AlignLeft);
    m_lbReleaseNotes->setText(m_releaseNotesText);

    QRect notes(notesLabel.x(), notesLabel.y() - 45, notesLabel.width(), 40);
    m_tvReleaseNotes = new QPlainTextEdit(window);
    m_tvReleaseNotes->setGeometry(Frame(notes.x(), notes.y(), notes.width(), notes.height()));
    m_tvReleaseNotes->setReadOnly(true);
    // Together with the read-only flag this rules out selecting text and following links; the
    // notes can only be scrolled.
    m_tvReleaseNotes->setTextInteractionFlags(Qt::NoTextInteraction);
    m_tvReleaseNotes->setFrameShape(QFrame::NoFrame);
    // Longer notes scroll; a slim bar shows there is more, in the manner of overlay scrollers.
    m_tvReleaseNotes->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_tvReleaseNotes->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tvReleaseNotes->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
        "QScrollBar::handle:vertical { background: #C8C8C8; border-radius: 3px; min-height: 12px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    m_tvReleaseNotes->setFont(Font(12));
    m_tvReleaseNotes->setFocusPolicy(Qt::NoFocus);
    // Without the document's default margin the notes start at x 35, in line with the label above
    // them.
    m_tvReleaseNotes->document()->setDocumentMargin(0);
    m_tvReleaseNotes->viewport()->setCursor(Qt::ArrowCursor);
    QPalette notesPalette = m_tvReleaseNotes->palette();
    // The transparent base and the unfilled viewport let the drawing of PLKView show through
    // behind the notes.
    notesPalette.setColor(QPalette::Base, Qt::transparent);
    notesPalette.setColor(QPalette::Text, kTextColor);
    m_tvReleaseNotes->setPalette(notesPalette);
    m_tvReleaseNotes->viewport()->setAutoFillBackground(false);

    QRect update((W - 250) / 2, notes.y() - 55, 250, 45);
    m_btnUpdate = Button(window, Frame(update.x(), update.y(), 250, 45),
                         configure && configure->updateButtonTitle ? *configure->updateButtonTitle : QStringLiteral("Update"),
                         Font(22, QFont::Medium), Qt::AlignHCenter, Qt::white);
    m_btnUpdate->setBackgroundColor(kUpdateBackground);
    m_btnUpdate->setCornerRadius(4);
    m_btnUpdate->setObjectName(QStringLiteral("btnUpdate"));

    m_btnSkip = Button(window, Frame(update.x(), update.y() - 30, 120, 20),
                       configure && configure->skipButtonTitle ? *configure->skipButtonTitle
                                                               : QStringLiteral("Skip this version"),
                       Font(14), Qt::AlignLeft, kLightGrey);
    m_btnSkip->setObjectName(QStringLiteral("btnSkip"));

    // Right-aligned against Update's right edge: x is 35 + 250 - 80 = 205, so the frame ends at
    // 285. Skip covers 35 to 155, which leaves a gap of 50 between the two.
    m_btnLater = Button(window, Frame(update.x() + update.width() - 80, update.y() - 30, 80, 20),
                        configure && configure->laterButtonTitle ? *configure->laterButtonTitle : QStringLiteral("Later"),
                        Font(14), Qt::AlignRight, kLightGrey);
    m_btnLater->setObjectName(QStringLiteral("btnLater"));

    // The one title-bar control kept: close, in the band above the content, clear of the ribbon.
    m_btnClose = Button(window, QRect(8, 5, 14, 14), QStringLiteral("\u00D7"), Font(13), Qt::AlignHCenter, Qt::white);
    m_btnClose->setBackgroundColor(QColor(0xC8, 0xC8, 0xC8));
    // Half of the 14-point side, which makes the button a circle.
    m_btnClose->setCornerRadius(7);
    m_btnClose->setObjectName(QStringLiteral("btnClose"));
    m_btnClose->setToolTip(QStringLiteral("Close"));

    // Passing this as the context object drops the connections when the controller is destroyed,
    // so a late click cannot reach a dead controller.
    QObject::connect(m_btnUpdate, &QAbstractButton::clicked, this, [this] { updateButton_click(); });
    QObject::connect(m_btnSkip, &QAbstractButton::clicked, this, [this] { skipButton_click(); });
    QObject::connect(m_btnLater, &QAbstractButton::clicked, this, [this] { laterButton_click(); });
    QObject::connect(m_btnClose, &QAbstractButton::clicked, this, [this] { close(); });

    // Must come after the label and the text view are created, as it uses both without a null
    // check.
    setupReleaseNotes();

    // The window's top-left corner is the centre of the usable area less half the window's size,
    // 160 and 242. Without a screen the position is left alone.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        plkWindow->move(screen->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
}

void PellorWindowController::setupReleaseNotes()
{
    QString notes = m_appObj ? m_appObj->releaseNotes : QString();
    bool empty = notes.isEmpty();
    // With no notes both controls are hidden, but the rows below keep their places, so the gap
    // remains.
    m_lbReleaseNotes->setHidden(empty);
    m_tvReleaseNotes->setHidden(empty);
    if (empty)
        return;
    QString items;
    // Each line becomes an item: "Faster\nFixes" turns into " - Faster\n - Fixes". A blank line
    // within the notes still gets a dash of its own.
    for (const QString& line : notes.split(QLatin1Char('\n')))
        items += QStringLiteral(" - ") + line + QLatin1Char('\n');
    // The last line feed only ends the last item; a plain-text view would show it as one more,
    // empty line (and so a scroll bar for two items).
    items.chop(1);
    m_tvReleaseNotes->setPlainText(items);
}

void PellorWindowController::showWindow()
{
    // The QPointer becomes null if the window is destroyed elsewhere, so this call and close()
    // then do nothing.
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void PellorWindowController::close()
{
    if (m_window)
        m_window->close();
}

void PellorWindowController::updateButton_click()
{
    // The delegate is a plain pointer that is not owned: it must outlive the controller or be
    // reset with setDelegate(nullptr). It is called while the controller is still in use, so it
    // must not delete the controller directly here, because close() runs on it next. The same
    // holds for the two handlers below.
    if (m_delegate)
        m_delegate->updateButtonClick(this);
    close();
}

void PellorWindowController::skipButton_click()
{
    if (m_delegate)
        m_delegate->skipButtonClick(this);
    close();
}

void PellorWindowController::laterButton_click()
{
    if (m_delegate)
        m_delegate->laterButtonClick(this);
    close();
}
