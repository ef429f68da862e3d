// The view's one "decide-policy" handler. The engine asks before every navigation, new window
// and answer; the question is read once, and the window's rules are asked in a fixed order
// until one takes it, so each navigation gets exactly one decision:
//   1. the app's own pages (placeOwnPage, from planNavigation): a page of the proxy's or the
//      community's origin is shown in the view it belongs in, another origin of the proxy's
//      never. First, so that the link rules never hand one of the app's own pages on;
//   2. the link rules (applyLinkRules, from routeLink and decideLink): any other address is
//      brought onto the community's origin, handed to the desktop, or refused;
//   3. downloads (downloadInstead): an answer the engine cannot show, or an attachment.
// What none of them takes, the engine goes on with as it would.
#include <string>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

NavigationKind kindOf(WebKitNavigationAction* action) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationKind::linkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return NavigationKind::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationKind::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationKind::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationKind::formResubmitted;
    case WEBKIT_NAVIGATION_TYPE_OTHER:
      break;
  }
  return NavigationKind::other;
}

PolicyQuestion questionOf(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  PolicyQuestion question;
  question.decision = decision;
  question.type = type;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    question.target = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    question.mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE;
    return question;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  question.target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  question.userGesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  question.kind = kindOf(action);
  return question;
}

gboolean onDecidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  auto& desktop = *static_cast<DesktopWindow*>(data);
  const PolicyQuestion question = questionOf(decision, type);
  const bool taken = placeOwnPage(desktop, question) || applyLinkRules(web, question) || downloadInstead(question);
  return taken ? TRUE : FALSE;
}

}  // namespace

void connectPolicy(DesktopWindow& desktop) {
  g_signal_connect(desktop.web, "decide-policy", G_CALLBACK(onDecidePolicy), &desktop);
}

}  // namespace orvane
