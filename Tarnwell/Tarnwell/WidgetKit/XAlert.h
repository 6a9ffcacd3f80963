#pragma once
// An alert made from a message, up to three button titles and an informative text, run as a
// window-modal box on a window (the sheet of other toolkits) without blocking: the completion is
// called once, after the box has closed, with the answer:
//   default button 1, alternate button 0, other button -1.
// Escape and the window's close button answer like the alternate button (normally "Cancel"), or,
// without one, like the other button, or, with a single button, like the default one. Return
// answers the default button unless setReturnKeyConfirms(false); the button Return answers is
// drawn as the default one. All texts are plain text.
//
//   auto* alert = XAlert::alertWithMessageText(msg, tr("Check"), tr("Cancel"), {}, info);
//   alert->compatibleBeginSheetModalForWindow(window, [](int code) { if (code == 1) ... });
#include <QDialog>
#include <QString>

#include <functional>

class QPushButton;
class XLabel;

class XAlert : public QDialog {
  Q_OBJECT

 public:
  static constexpr int DefaultReturn = 1;
  static constexpr int AlternateReturn = 0;
  static constexpr int OtherReturn = -1;

  // An empty default title reads "OK"; an empty alternate or other title means no such button.
  XAlert(const QString& messageText, const QString& defaultButton, const QString& alternateButton,
         const QString& otherButton, const QString& informativeText, QWidget* parent = nullptr);

  // The same, made on the heap; it deletes itself once it has been answered.
  static XAlert* alertWithMessageText(const QString& messageText, const QString& defaultButton,
                                      const QString& alternateButton, const QString& otherButton,
                                      const QString& informativeText);

  // Shows the alert modal to `window` (to the whole application when null) and returns at once.
  // `completionHandler` (may be empty) is called exactly once with the answer, after the alert
  // has closed, and then released. An alert answers only once.
  void compatibleBeginSheetModalForWindow(QWidget* window, std::function<void(int)> completionHandler);

  QString messageText() const { return messageText_; }
  QString informativeText() const { return informativeText_; }
  QPushButton* defaultButton() const { return defaultButton_; }
  QPushButton* alternateButton() const { return alternateButton_; }  // null when absent
  QPushButton* otherButton() const { return otherButton_; }          // null when absent

  // Off: Return does nothing (for an alert whose default button destroys data); the keyboard
  // focus starts on the alternate button then.
  void setReturnKeyConfirms(bool on);
  bool returnKeyConfirms() const { return returnKeyConfirms_; }

  // The answer given by Escape or by closing the window.
  int cancelReturnCode() const;
  // Whether it has been answered, and with what.
  bool isAnswered() const { return answered_; }
  int returnCode() const { return returnCode_; }

 public slots:
  // Ends the alert with `code` as if its button had been clicked; later calls do nothing.
  void answer(int code);
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString messageText_;
  QString informativeText_;
  QPushButton* defaultButton_ = nullptr;
  QPushButton* alternateButton_ = nullptr;
  QPushButton* otherButton_ = nullptr;
  bool returnKeyConfirms_ = true;
  bool answered_ = false;
  int returnCode_ = 0;
  std::function<void(int)> completion_;
};
