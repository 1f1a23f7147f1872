#pragma once
// The helper modes' words (word 1 of the setup app's command line): the
// connections write them into coding tools' settings and launchers, and the
// entry dispatches on them, so both sides name them from here.

namespace setupapp {

inline constexpr char kProjectOpenCodeMode[] = "--project-opencode";
inline constexpr char kLocalOpenCodeMode[] = "--local-opencode";
inline constexpr char kTeamOpenCodeMode[] = "--team-opencode";
inline constexpr char kClaudeKeyMode[] = "--claude-key";
inline constexpr char kTeamKeyMode[] = "--team-key";
inline constexpr char kTeamPiMode[] = "--team-pi";
inline constexpr char kLocalPiMode[] = "--local-pi";
inline constexpr char kClaudeReleaseDiagnosticMode[] = "--claude-release-diagnostic";

}  // namespace setupapp
