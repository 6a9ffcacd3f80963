#pragma once
// The widget kit: every class and helper the application's windows (and the update kit's and the
// installer pane's) are drawn with, on Qt 6 Widgets. Coordinates are y down, in device-independent
// pixels; colours are opaque unless an alpha is given.
//
//   XWindow        top-level window without title bar; mainView() covers it after every resize
//   XView          view that swallows clicks while preventMouseClick; optional background
//   XLabel         plain, unselectable label, cut at the tail with "…" (or word-wrapped)
//   XLinkLabel     rich-text label whose links Tab reaches and Return follows
//   XButton        background colour + corner radius + centred title (white unless set)
//   XCheckbox      24 x 24 round check box, #4D90E2
//   XActivityIndicatorCircleLineRotateView   spinning red ring, 1.5 s per turn
//   XAlert         window-modal alert, answers 1 / 0 / -1 once to a completion
//   XColor::       colorWithHex, isLightColor, lightenColorByValue, darkenColorByValue
//   XPath::        the check box's and the ring's paths
//   XMediaTime::   the animation clock (replaceable in tests)
//   XTexts::       the text lookup keyed by English text
#include "XActivityIndicatorCircleLineRotateView.h"
#include "XAlert.h"
#include "XButton.h"
#include "XCheckbox.h"
#include "XColor.h"
#include "XLabel.h"
#include "XLinkLabel.h"
#include "XMediaTime.h"
#include "XPath.h"
#include "XTexts.h"
#include "XView.h"
#include "XWindow.h"
