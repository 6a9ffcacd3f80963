#pragma once
// The update window: the application's icon and name, the new version, the release notes and
// three buttons. A click tells the delegate once and closes the window.
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class PellorAppInfoObject;
struct PellorUIConfiguration;
class PellorWindowController;
class PLKButton;
class PLKView;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QWidget;

class PellorWindowControllerDelegate {
public:
    virtual ~PellorWindowControllerDelegate() = default;
    virtual void updateButtonClick(PellorWindowController*) {}
    virtual void skipButtonClick(PellorWindowController*) {}
    virtual void laterButtonClick(PellorWindowController*) {}
};

class PellorWindowController : public QObject {
public:
    // The window is laid out 320 x 485: the 462-point content with the 23-point band above it
    // that holds the close button; frames count from the bottom-left corner as in the layout.
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 485;

    PellorWindowController(std::shared_ptr<PellorAppInfoObject> appObj, const PellorUIConfiguration* configure);
    ~PellorWindowController() override;

    const std::shared_ptr<PellorAppInfoObject>& appObj() const { return m_appObj; }
    PellorWindowControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(PellorWindowControllerDelegate* delegate) { m_delegate = delegate; }

    QWidget* window() const;
    void showWindow();
    // Closes the window without telling the delegate.
    void close();

    void updateButton_click();
    void skipButton_click();
    void laterButton_click();

    // The controls, for those who look at the window (tests).
    QLabel* ivIcon() const { return m_ivIcon; }
    QLabel* lbName() const { return m_lbName; }
    QLabel* lbVersion() const { return m_lbVersion; }
    QLabel* lbReleaseNotes() const { return m_lbReleaseNotes; }
    QPlainTextEdit* tvReleaseNotes() const { return m_tvReleaseNotes; }
    PLKButton* btnSkip() const { return m_btnSkip; }
    PLKButton* btnLater() const { return m_btnLater; }
    PLKButton* btnUpdate() const { return m_btnUpdate; }
    PLKButton* btnClose() const { return m_btnClose; }

    // A frame given from the bottom-left corner, in the window's top-left coordinates.
    static QRect Frame(int x, int y, int width, int height);

private:
    void initializeWindow(const PellorUIConfiguration* configure);
    void setupReleaseNotes();

    std::shared_ptr<PellorAppInfoObject> m_appObj;
    QPointer<QWidget> m_window;
    QLabel* m_ivIcon = nullptr;
    QLabel* m_lbName = nullptr;
    QLabel* m_lbVersion = nullptr;
    QLabel* m_lbReleaseNotes = nullptr;
    QPlainTextEdit* m_tvReleaseNotes = nullptr;
    PLKButton* m_btnSkip = nullptr;
    PLKButton* m_btnLater = nullptr;
    PLKButton* m_btnUpdate = nullptr;
    PLKButton* m_btnClose = nullptr;
    PellorWindowControllerDelegate* m_delegate = nullptr;
    QString m_releaseNotesNoneText;
    QString m_releaseNotesText;
};
