// The administration of people and machines: users and service accounts,
// their tokens, groups, invites and access requests; and server-version.

#include "commands.h"
#include "server_requests.h"

namespace cli {

namespace {

// Where people download the desktop client (a setting of the build).
constexpr char kClientDownloadPage[] = QUILLBECK_CLIENT_DOWNLOAD_URL;

using Positional = QStringList;

// Shared body of the commands that follow, unfollow, join and leave. The route function gets both
// positionals and the flag, so one builder serves both directions. The texts carry the quotes
// between the two names: with onText "' now follows '", ann and docs give User 'ann' now follows
// 'docs'. A caller fills the words and text of its own direction and leaves the other pair empty,
// so a flag that does not match them would run the two names together.
int userToggle(Session& session, QStringList& args,
               quillbeck::ApiRequest (*route)(const QString&, const QString&, bool), bool on,
               const QString& onWords, const QString& offWords, const char* onText,
               const char* offText) {
  // The count of 2 has to cover the highest index the callbacks read, because QStringList::at()
  // must not be called past the end.
  return namedRequest(
      session, args, 2,
      [&](const Positional& a) {
        return NamedRequest{route(a.at(0), a.at(1), on), on ? onWords : offWords};
      },
      [&](const Positional& a, const QJsonObject&) {
        session.out() << "User '" << a.at(0) << (on ? onText : offText) << a.at(1) << "'\n";
      });
}

int userSetDisabled(Session& session, QStringList& args, bool disabled) {
  return namedRequest(
      session, args, 1,
      [&](const Positional& a) {
        return NamedRequest{quillbeck::api::setUserDisabled(a.at(0), disabled),
                            disabled ? QStringLiteral("disable") : QStringLiteral("enable")};
      },
      [&](const Positional& a, const QJsonObject& user) {
        session.out() << "User '" << a.at(0) << "' ";
        // The name is already printed, so both branches continue the same sentence. The early
        // return keeps the advice about new tokens out of the disable message.
        if (disabled) {
          session.out() << "disabled (all tokens invalidated)\n";
          return;
        }
        // Enabling brings none of the tokens back that a disable ended, and
        // enabling a user who was not disabled ends none: the words hold
        // either way, and name the way to a new token that fits the user.
        session.out() << "enabled - a token that a disable ended stays refused: ";
        // A missing or non-boolean member makes toBool() false, and the account is then treated as
        // a person who needs an invite. A service account gets the token command instead, with its
        // name filled in after --user.
        if (user.value(QStringLiteral("service")).toBool()) {
          session.out() << "a new one is made with 'quillbeck token create <name> --user "
                        << a.at(0) << "'\n";
        } else {
          session.out() << "a new invite brings one ('quillbeck invite create " << a.at(0)
                        << "')\n";
        }
      });
}

// The flag picks the direction of the request, the action word and the middle of the message
// alike. That middle closes the quote of the group and opens the one of the channel: design and
// docs give Group 'design' now follows channel 'docs'.
int groupChannel(Session& session, QStringList& args, bool assign) {
  return namedRequest(
      session, args, 2,
      [&](const Positional& a) {
        return NamedRequest{
            quillbeck::api::setGroupChannel(a.at(0), a.at(1), assign),
            assign ? QStringLiteral("assign-channel") : QStringLiteral("unassign-channel")};
      },
      [&](const Positional& a, const QJsonObject&) {
        session.out() << "Group '" << a.at(0)
                      << (assign ? "' now follows channel '" : "' no longer follows channel '")
                      << a.at(1) << "'\n";
      });
}

// A listing that is the server's answer under --json and one header and a
// line per element otherwise.
template <typename Record>
int listCmd(Session& session, QStringList& args, const quillbeck::ApiRequest& request,
            const std::function<void(const QString& server, const Record& answer)>& print) {
  // Record cannot be deduced from a lambda passed for a std::function, so callers name it in angle
  // brackets, and their lambda then converts. The count of 0 fits commands that have no
  // positionals.
  return namedRequestAs<Record>(
      session, args, 0,
      [&](const Positional&) {
        // The request arrives complete, so the positionals are ignored. Its path fills the member
        // where commands that change something put a phrase such as "user create".
        return NamedRequest{request, request.path};
      },
      [&](const Positional&, const Record& answer) { print(session.activeServer, answer); });
}

}  // namespace

int serverVersionCmd(Session& session, QStringList args) {
  return listCmd<quillbeck::VersionRecord>(
      session, args, quillbeck::api::version(),
      [&](const QString& server, const quillbeck::VersionRecord& v) {
        session.out() << v.name << ' ' << v.version << "  (schema v" << v.schemaVersion << ")\n"
                      << "  at " << server << '\n';
      });
}

int usersCmd(Session& session, QStringList args) {
  return listCmd<quillbeck::UserListRecord>(
      session, args, quillbeck::api::users(),
      [&](const QString& server, const quillbeck::UserListRecord& answer) {
        session.out() << "Users on " << server << ":\n";
        for (const quillbeck::UserRecord& u : answer.users) {
          session.out() << u.name << " (" << u.role << ")";
          if (u.service) session.out() << "  [service]";
          if (u.disabled) session.out() << "  [DISABLED]";
          // One row for each list, in print order. The items are references into u, so no list is
          // copied and the table must not outlive this turn of the loop.
          const struct {
            const QStringList& items;
            const char* label;
          } lists[] = {{u.groups, "  groups: "},
                       {u.follows, "  follows: "},
                       {u.channels, "  publishes to: "}};
          for (const auto& list : lists) {
            // Joined before printing because the label is left out when nothing would follow it. A
            // user without groups shows no "groups:" at all.
            const QString items = joinedList(list.items);
            if (!items.isEmpty()) session.out() << list.label << items;
          }
          session.out() << '\n';
        }
      });
}

int userCreateCmd(Session& session, QStringList args) {
  // The flag and the option are taken out of args before namedRequest sees them, so "--service
  // ci-bot" leaves ci-bot as the one positional.
  const bool service = takeFlag(args, QStringLiteral("--service"));
  QString role = takeOption(args, QStringLiteral("--role"));
  // The default depends on the flag: publisher for a service account, member for a person. A role
  // that was typed is sent as it stands, and an empty one counts as not given.
  if (role.isEmpty()) role = service ? QStringLiteral("publisher") : QStringLiteral("member");
  return namedRequest(
      session, args, 1,
      [&](const Positional& a) {
        return NamedRequest{quillbeck::api::createUser(a.at(0), role, service),
                            QStringLiteral("user create")};
      },
      [&](const Positional& a, const QJsonObject&) {
        // A service account gets a next step, because this command prints no token for it. In the
        // suggested command <name> is the name of the new token, while the account goes after
        // --user.
        if (service) {
          session.out() << "Service account '" << a.at(0) << "' created on " << session.activeServer
                        << " (publisher"
                        << "). Give your CI a token:\n"
                        << "  quillbeck token create <name> --user " << a.at(0) << '\n';
        } else {
          session.out() << "User '" << a.at(0) << "' created (role " << role << ") on "
                        << session.activeServer << '\n';
        }
      });
}

int userDeleteCmd(Session& session, QStringList args) {
  return namedRequestAs<quillbeck::UserDeletedRecord>(
      session, args, 1,
      [](const Positional& a) {
        return NamedRequest{quillbeck::api::deleteUser(a.at(0)), QStringLiteral("user delete")};
      },
      [&](const Positional& a, const quillbeck::UserDeletedRecord& answer) {
        session.out() << "User '" << a.at(0) << "' deleted (" << answer.tokensRemoved
                      << " token(s) removed)\n";
      });
}

// Flag, words and text belong together: true goes with the first pair, and userToggle picks by the
// flag, so the empty second pair is not used. The unfollow command passes the same route with
// false and fills the second pair.
int userFollowCmd(Session& session, QStringList args) {
  return userToggle(session, args, quillbeck::api::setUserFollows, true, QStringLiteral("follow"),
                    QString(), "' now follows '", "");
}
int userUnfollowCmd(Session& session, QStringList args) {
  return userToggle(session, args, quillbeck::api::setUserFollows, false, QString(),
                    QStringLiteral("unfollow"), "", "' no longer follows '");
}
int userJoinGroupCmd(Session& session, QStringList args) {
  return userToggle(session, args, quillbeck::api::setUserInGroup, true,
                    QStringLiteral("join-group"), QString(), "' joined group '", "");
}
int userLeaveGroupCmd(Session& session, QStringList args) {
  return userToggle(session, args, quillbeck::api::setUserInGroup, false, QString(),
                    QStringLiteral("leave-group"), "", "' left group '");
}
// The message of userSetDisabled says that this ends the user's tokens, so a later enable does not
// undo it completely.
int userDisableCmd(Session& session, QStringList args) {
  return userSetDisabled(session, args, true);
}
int userEnableCmd(Session& session, QStringList args) {
  return userSetDisabled(session, args, false);
}

int userSetRoleCmd(Session& session, QStringList args) {
  // Without --channels an empty string is handed to setUserRole, with no check or message here.
  // The option is taken first, which leaves the user and the role as the two positionals.
  const QString channels = takeOption(args, QStringLiteral("--channels"));
  return namedRequest(
      session, args, 2,
      [&](const Positional& a) {
        return NamedRequest{quillbeck::api::setUserRole(a.at(0), a.at(1), channels),
                            QStringLiteral("user set-role")};
      },
      [&](const Positional& a, const QJsonObject&) {
        session.out() << "User '" << a.at(0) << "' is now " << a.at(1) << '\n';
      });
}

int tokenCreateCmd(Session& session, QStringList args) {
  const QString user = takeOption(args, QStringLiteral("--user"));
  // The account is typed as an option, but createToken wants it first. "token create ci --user
  // bot" leaves args as [ci], which becomes [bot, ci], so at(0) is the account and at(1) the
  // token's name.
  if (!user.isEmpty()) args.prepend(user);  // the account names the route
  // Without --user the expected count is -1, a size no list can have, so two bare positionals are
  // not taken for account and token name. With it the count is 2, which includes the account put
  // in front.
  return namedRequestAs<quillbeck::TokenCreatedRecord>(
      session, args, user.isEmpty() ? -1 : 2,
      [&](const Positional& a) {
        return NamedRequest{quillbeck::api::createToken(a.at(0), a.at(1)),
                            QStringLiteral("token create")};
      },
      [&](const Positional& a, const quillbeck::TokenCreatedRecord& answer) {
        session.out() << "Token '" << a.at(1) << "' created for service account '" << user
                      << "'. Save it now - it is shown only once:\n\n"
                      << "  " << answer.token << '\n';
      });
}

int groupsCmd(Session& session, QStringList args) {
  return listCmd<quillbeck::GroupListRecord>(
      session, args, quillbeck::api::groups(),
      [&](const QString& server, const quillbeck::GroupListRecord& answer) {
        const QList<quillbeck::GroupRecord>& groups = answer.groups;
        // An empty list gets its own sentence and ends here, so no heading stands over nothing.
        // The listings of invites and access requests do the same, while usersCmd prints its
        // heading regardless.
        if (groups.isEmpty()) {
          session.out() << "No groups on " << server << '\n';
          return;
        }
        session.out() << "Groups on " << server << ":\n";
        for (const quillbeck::GroupRecord& g : groups) {
          session.out() << g.name << "  channels: [" << joinedList(g.channels) << "]  members: ["
                        << joinedList(g.members) << "]";
          if (g.ssoManaged) session.out() << "  (managed by SSO)";
          session.out() << '\n';
        }
      });
}

int groupCreateCmd(Session& session, QStringList args) {
  return namedRequest(
      session, args, 1,
      [](const Positional& a) {
        return NamedRequest{quillbeck::api::createGroup(a.at(0)), QStringLiteral("group create")};
      },
      [&](const Positional& a, const QJsonObject&) {
        session.out() << "Group '" << a.at(0) << "' created on " << session.activeServer << '\n';
      });
}

int groupDeleteCmd(Session& session, QStringList args) {
  return namedRequestAs<quillbeck::GroupDeletedRecord>(
      session, args, 1,
      [](const Positional& a) {
        return NamedRequest{quillbeck::api::deleteGroup(a.at(0)), QStringLiteral("group delete")};
      },
      [&](const Positional& a, const quillbeck::GroupDeletedRecord& answer) {
        // The count comes from the server's answer and is printed as received, so nothing is
        // counted on this side.
        session.out() << "Group '" << a.at(0) << "' deleted (removed from "
                      << answer.removedFromUsers << " user(s))\n";
      });
}

int groupAssignChannelCmd(Session& session, QStringList args) {
  return groupChannel(session, args, true);
}
int groupUnassignChannelCmd(Session& session, QStringList args) {
  return groupChannel(session, args, false);
}

int inviteCreateCmd(Session& session, QStringList args) {
  // Groups and days are passed to createInvite as text, empty when not given; days is not
  // converted to a number here. Taking all three options first leaves the user's name as the one
  // positional.
  const QString groups = takeOption(args, QStringLiteral("--groups"));
  const QString days = takeOption(args, QStringLiteral("--days"));
  const bool newUser = takeFlag(args, QStringLiteral("--new-user"));
  return namedRequestAs<quillbeck::InviteCreatedRecord>(
      session, args, 1,
      [&](const Positional& a) {
        // Not const, because the finished route may get one more query entry. Appending keeps
        // whatever entries createInvite has put there.
        quillbeck::ApiRequest route = quillbeck::api::createInvite(a.at(0), groups, days);
        // Only for a new user: refused when someone holds the name.
        if (newUser) route.query.append({QStringLiteral("new_user"), QStringLiteral("1")});
        return NamedRequest{route, QStringLiteral("invite create")};
      },
      [&](const Positional& a, const quillbeck::InviteCreatedRecord& answer) {
        // The code is printed twice: alone, and inside a join command that already holds the
        // active server, so that only <path> is left to fill in.
        const QString code = answer.code;
        // Whom the code signs in: a new user, or the account that holds the
        // name, with its role.
        session.out() << "Invite for "
                      << quillbeck::inviteOpensText(a.at(0), answer.newUser, answer.userRole)
                      << " (expires " << answer.expiresAt << "). The code is shown only once:\n\n"
                      << "  " << code << "\n\n"
                      << "They join with:\n"
                      << "  quillbeck join " << session.activeServer << ' ' << code
                      << " --install-root <path>\n";
      });
}

int inviteRevokeCmd(Session& session, QStringList args) {
  return namedRequest(
      session, args, 1,
      [](const Positional& a) {
        return NamedRequest{quillbeck::api::revokeInvite(a.at(0)), QStringLiteral("invite revoke")};
      },
      [&](const Positional& a, const QJsonObject&) {
        session.out() << "Invite '" << a.at(0) << "' revoked\n";
      });
}

int invitesCmd(Session& session, QStringList args) {
  return listCmd<quillbeck::InviteListRecord>(
      session, args, quillbeck::api::invites(),
      [&](const QString& server, const quillbeck::InviteListRecord& answer) {
        const QList<quillbeck::InviteRecord>& invites = answer.invites;
        if (invites.isEmpty()) {
          session.out() << "No outstanding invites on " << server << '\n';
          return;
        }
        session.out() << "Outstanding invites on " << server << ":\n";
        for (const quillbeck::InviteRecord& i : invites) {
          session.out() << i.id << "  " << i.user;
          // There are three states: unset prints nothing, true prints "new user" and false
          // "existing user". The role sits inside this test, so it does not appear without saying
          // which kind of user it belongs to. False with the role member gives "existing user
          // (member)".
          if (i.newUser) {
            session.out() << "  " << (*i.newUser ? "new user" : "existing user");
            if (!i.userRole.isEmpty()) session.out() << " (" << i.userRole << ")";
          }
          session.out() << "  groups: [" << joinedList(i.groups) << "]  expires " << i.expiresAt;
          if (i.expired) session.out() << "  (EXPIRED)";
          if (i.nameTaken) session.out() << "  (NAME TAKEN by another user)";
          session.out() << '\n';
        }
      });
}

int requestAccessCmd(Session& session, QStringList args) {
  const QString name = takeOption(args, QStringLiteral("--name"));
  const QString email = takeOption(args, QStringLiteral("--email"));
  const QString message = takeOption(args, QStringLiteral("--message"));
  // The server is the positional itself, not one found through resolveServer as in
  // requestDeclineCmd. Name and email are required and the message is not. All three are taken
  // first, so the server is what must remain.
  if (args.size() != 1 || name.isEmpty() || email.isEmpty()) return printUsage(session);
  const QString server = args.at(0);
  QJsonObject body{{QStringLiteral("name"), name}, {QStringLiteral("email"), email}};
  if (!message.isEmpty()) body[QStringLiteral("message")] = message;

  // Asked by someone without an account: no token goes with it.
  const quillbeck::ApiAnswer answer = session.api().call(
      server, quillbeck::SendableToken(), quillbeck::api::requestAccess(body), QString());
  // 202 is HTTP's "Accepted", which fits a request that an admin still has to decide on. Any other
  // status, 200 included, goes on to the failure below.
  if (answer.status == 202) {
    session.out() << "Request sent to " << server << ". An admin will send your invite to " << email
                  << ".\n";
    return 0;
  }
  QString failure;
  // A status above 0 means that the server did answer. Its own error text comes first; when the
  // answer cannot be parsed or carries no text, the status fills in, as in "request failed (HTTP
  // 500)". Testing this first keeps the connection messages for calls that got no status.
  if (answer.status > 0) {
    quillbeck::ErrorRecord refusal;
    QString unread;
    if (quillbeck::parseAnswer(answer.json, refusal, unread)) failure = refusal.error;
    if (failure.isEmpty()) failure = QStringLiteral("request failed (HTTP %1)").arg(answer.status);
  } else if (answer.timedOut || answer.tooLarge) {
    // A timeout and an oversized answer bring their own text, which says more than the general
    // "could not reach" used for the rest.
    failure = answer.error;
  } else {
    failure = QStringLiteral("could not reach %1").arg(server);
  }
  printError(session, failure);
  return 2;
}

int requestsCmd(Session& session, QStringList args) {
  return listCmd<quillbeck::AccessRequestListRecord>(
      session, args, quillbeck::api::accessRequests(),
      [&](const QString& server, const quillbeck::AccessRequestListRecord& answer) {
        const QList<quillbeck::AccessRequestRecord>& requests = answer.requests;
        if (requests.isEmpty()) {
          session.out() << "No pending access requests on " << server << '\n';
          return;
        }
        session.out() << "Pending access requests on " << server << ":\n";
        for (const quillbeck::AccessRequestRecord& r : requests) {
          session.out() << r.id << "  " << r.name << "  <" << r.email << ">  " << r.createdAt;
          if (r.userExists) session.out() << "  (user exists)";
          // The message goes on a second line, indented by four spaces, so id, name and address
          // stay together on the first. An entry without a message takes one line.
          const QString note = r.message;
          if (!note.isEmpty()) session.out() << "\n    " << note;
          session.out() << '\n';
        }
      });
}

int requestApproveCmd(Session& session, QStringList args) {
  const QString groups = takeOption(args, QStringLiteral("--groups"));
  const QString days = takeOption(args, QStringLiteral("--days"));
  return namedRequestAs<quillbeck::InviteCreatedRecord>(
      session, args, 1,
      [&](const Positional& a) {
        return NamedRequest{quillbeck::api::approveAccessRequest(a.at(0), groups, days),
                            QStringLiteral("request approve")};
      },
      [&](const Positional&, const quillbeck::InviteCreatedRecord& answer) {
        // The printed text addresses the person who asked, so it can be forwarded as it is. The
        // email comes from the answer, because the positional names the request and not the
        // person. Server and code appear together twice: as the line to paste into the client and
        // inside the terminal command.
        const QString server = session.activeServer;
        const QString code = answer.code;
        session.out() << "Approved. Send this to " << answer.email
                      << " (the code is shown only once):\n\n"
                      << "  You have access to the Quillbeck server " << server << ".\n"
                      << "  Install the Quillbeck client (" << kClientDownloadPage
                      << "), choose Join with invite,\n"
                      << "  and paste:\n\n"
                      << "    " << server << ' ' << code << "\n\n"
                      << "  or in a terminal:  quillbeck join " << server << ' ' << code
                      << " --install-root <path>\n"
                      << "  The invite expires " << answer.expiresAt << ".\n";
      });
}

int requestDeclineCmd(Session& session, QStringList args) {
  // The steps are run here one by one instead of through namedRequest. The server is resolved
  // before the arguments are counted, so that exactly the request to decline must remain. Without
  // a server the result is 1, after a failed call it is 2.
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != 1) return printUsage(session);
  bool ok = false;
  // The returned answer is dropped, and ok alone decides. It starts out false, so the confirmation
  // depends on restCall setting it.
  restCall(session, server, quillbeck::api::declineAccessRequest(args.at(0)),
           QStringLiteral("request decline"), ok);
  if (!ok) return 2;
  session.out() << "Declined " << args.at(0) << '\n';
  return 0;
}

}  // namespace cli
