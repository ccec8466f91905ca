/*
 * Shows a message box without blocking and reports the chosen button through a callback. The box
 * is built in a unique_ptr, opened, then left to delete itself on close. The finished signal turns
 * the clicked button back into its position in the spec.
 */
#include "shell/dialogs.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <memory>

#include "boot_log/log.hpp"

namespace norvel::shell {

namespace {
const Logger kLog{"shell::dialogs"};
}

void show_message_dialog(const DialogSpec& spec, DialogAnswer answered) {
  // Owned by Qt from here: it deletes itself once closed.
  auto box = std::make_unique<QMessageBox>();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QString::fromStdString(spec.title));
  box->setText(QString::fromStdString(spec.text));
  box->setIcon(QMessageBox::NoIcon);
  std::vector<QAbstractButton*> buttons;
  for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
    // The first button is the one the dialog is about; the last one backs out.
    auto role = i + 1 == spec.buttons.size() && spec.buttons.size() > 1 ? QMessageBox::RejectRole
                                                                        : QMessageBox::AcceptRole;
    // With two buttons the first gets AcceptRole and the second RejectRole; a lone button gets
    // AcceptRole.
    buttons.push_back(box->addButton(QString::fromStdString(spec.buttons[i]), role));
  }
  auto answered_once = std::make_shared<DialogAnswer>(std::move(answered));
  QObject::connect(box.get(), &QMessageBox::finished, box.get(),
                   [raw = box.get(), buttons, answered_once](int) {
                     // The signal's own int is ignored: the button pointers give the index, which
                     // stays -1 if none matches.
                     int index = -1;
                     for (std::size_t i = 0; i < buttons.size(); ++i) {
                       if (raw->clickedButton() == buttons[i]) index = static_cast<int>(i);
                     }
                     // Emptied before the call, so a repeated signal cannot answer twice.
                     if (*answered_once) std::exchange(*answered_once, nullptr)(index);
                   });
  kLog.info("native dialog shown", {{"title", spec.title}});
  box->open();
  box.release();
}

}  // namespace norvel::shell
