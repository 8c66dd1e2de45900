// A clang plugin that reads the project's code as the compiler parses it and
// reports two coroutine shapes that GCC 12 and Asio get wrong:
//
// - a lambda expression that captures by value, or a temporary with a
//   non-trivial destructor made by aggregate initialisation (a closure is
//   one too), written inside a co_await operand: GCC 12
//   destroys such a temporary twice (a closure holding a shared_ptr loses a
//   reference each time). Name it, then move it in. Temporaries made by a
//   constructor or returned by a function are destroyed once, and pass.
// - a coroutine spawned (co_spawn, spawn_now) bound to a cancellation slot
//   whose completion keeps nothing alive (asio::detached, a lambda holding
//   no shared_ptr): Asio keeps its cancellation handler inside the signal,
//   and reaches into it until the coroutine is wholly gone.
//
// A report is silenced by a comment on its line or right above it that says
// why the shape is safe there: "safe in co_await: ..." for the first,
// "safe unowned: ..." for the second. Only files under the given root are
// read; reports go to stderr as file:line:column: text.

#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ExprCXX.h>
#include <clang/AST/RecursiveASTVisitor.h>
#include <clang/AST/StmtCXX.h>
#include <clang/Basic/SourceManager.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendPluginRegistry.h>
#include <llvm/Support/raw_ostream.h>

#include <set>
#include <string>

namespace {

using namespace clang;

class Checker : public RecursiveASTVisitor<Checker> {
  public:
    Checker(ASTContext& context, std::string root) : context_(context), root_(std::move(root)) {}

    bool shouldVisitTemplateInstantiations() const { return true; }
    bool shouldVisitLambdaBodies() const { return true; }

    bool VisitCoawaitExpr(CoawaitExpr* e) {
        if (e->isImplicit()) {
            return true;  // the promise's initial and final suspends
        }
        Expr* operand = e->getOperand();
        if (operand == nullptr || !ours(e->getBeginLoc())) {
            return true;
        }
        inspect(operand);
        return true;
    }

    // A co_await in a template, as written: a header's template is read
    // where it is defined, not only where some unit instantiates it.
    bool VisitDependentCoawaitExpr(DependentCoawaitExpr* e) {
        Expr* operand = e->getOperand();
        if (operand == nullptr || !ours(e->getBeginLoc())) {
            return true;
        }
        inspect(operand);
        return true;
    }

    bool VisitCallExpr(CallExpr* call) {
        const FunctionDecl* callee = call->getDirectCallee();
        if (callee == nullptr || call->getNumArgs() < 3 || !ours(call->getBeginLoc())) {
            return true;
        }
        const std::string name = callee->getNameAsString();
        if (name != "co_spawn" && name != "spawn_now") {
            return true;
        }
        // The completion token: the last argument written (co_spawn's
        // constraint is a defaulted one after it).
        const Expr* token = nullptr;
        for (const Expr* arg : call->arguments()) {
            if (!isa<CXXDefaultArgExpr>(arg)) {
                token = arg->IgnoreImplicit();
            }
        }
        if (token == nullptr) {
            return true;
        }
        if (const auto* t = dyn_cast<MaterializeTemporaryExpr>(token)) {
            token = t->getSubExpr()->IgnoreImplicit();
        }
        const auto* bind = dyn_cast<CallExpr>(token);
        const FunctionDecl* binder = bind ? bind->getDirectCallee() : nullptr;
        if (binder == nullptr || binder->getNameAsString() != "bind_cancellation_slot" ||
            bind->getNumArgs() != 2) {
            return true;
        }
        const Expr* handler = bind->getArg(1)->IgnoreImplicit();
        std::set<const RecordDecl*> seen;
        if (!keeps_alive(handler->getType(), seen)) {
            report(call->getBeginLoc(), "safe unowned:",
                   "a coroutine spawned bound to a cancellation slot whose completion (" +
                       shortly(handler->getType()) +
                       ") keeps nothing alive: the signal's owner must outlive the coroutine "
                       "and every emit under way (runtime::Stoppable)");
        }
        return true;
    }

  private:
    // A temporary made by aggregate initialisation (braces or parentheses,
    // no constructor run): the kind GCC 12 destroys twice. One made by a
    // constructor or returned by a function is destroyed once.
    static bool aggregate_made(const Expr* e) {
        e = e->IgnoreImplicit();
        if (const auto* cast = dyn_cast<CXXFunctionalCastExpr>(e)) {
            e = cast->getSubExpr()->IgnoreImplicit();
        }
        return isa<InitListExpr>(e) || isa<CXXParenListInitExpr>(e);
    }

    // A type's name, short enough for a report.
    static std::string shortly(QualType type) {
        std::string name = type.getCanonicalType().getUnqualifiedType().getAsString();
        if (name.size() > 90) {
            name = name.substr(0, 87) + "...";
        }
        return name;
    }

    static bool copies_a_capture(const LambdaExpr* lambda) {
        for (const LambdaCapture& c : lambda->captures()) {
            if (c.getCaptureKind() == LCK_ByCopy || c.getCaptureKind() == LCK_StarThis) {
                return true;
            }
        }
        return false;
    }

    void inspect(const Stmt* s) {
        if (s == nullptr) {
            return;
        }
        if (const auto* lambda = dyn_cast<LambdaExpr>(s)) {
            // One that captures only by reference has nothing to destroy,
            // whatever it comes to capture.
            if (copies_a_capture(lambda)) {
                const CXXRecordDecl* closure = lambda->getLambdaClass();
                const bool trivial = closure != nullptr && closure->hasTrivialDestructor();
                report(lambda->getBeginLoc(), "safe in co_await:",
                       trivial ? "a lambda expression with captures by value inside a co_await "
                                 "operand: GCC 12 destroys it twice (harmless only while "
                                 "every capture is trivially destructible); name it, then move "
                                 "it in"
                               : "a lambda expression with captures by value inside a co_await "
                                 "operand: GCC 12 destroys it twice, and its captures with "
                                 "them; name it, then move it in");
            }
            return;  // its body is not part of the operand
        }
        if (const auto* bind = dyn_cast<CXXBindTemporaryExpr>(s);
            bind && aggregate_made(bind->getSubExpr())) {
            report(bind->getBeginLoc(), "safe in co_await:",
                   "a temporary " + shortly(bind->getType()) +
                       " made by aggregate initialisation, with a destructor, inside a co_await "
                       "operand: GCC 12 destroys it twice; name it, then move it in");
        }
        for (const Stmt* child : s->children()) {
            if (child != nullptr && isa<CoawaitExpr>(child)) {
                continue;  // a co_await of its own, visited by itself
            }
            inspect(child);
        }
    }

    // Whether a value of this type holds a std::shared_ptr (in itself, a
    // member, a base or a lambda's capture).
    bool keeps_alive(QualType type, std::set<const RecordDecl*>& seen) {
        type = type.getCanonicalType().getNonReferenceType();
        const auto* record = type->getAsCXXRecordDecl();
        if (record == nullptr || !record->hasDefinition()) {
            return false;
        }
        record = record->getDefinition();
        if (!seen.insert(record).second) {
            return false;
        }
        if (record->getName() == "shared_ptr") {
            return true;
        }
        for (const FieldDecl* field : record->fields()) {
            if (keeps_alive(field->getType(), seen)) {
                return true;
            }
        }
        for (const CXXBaseSpecifier& base : record->bases()) {
            if (keeps_alive(base.getType(), seen)) {
                return true;
            }
        }
        return false;
    }

    bool ours(SourceLocation loc) const {
        const SourceManager& sm = context_.getSourceManager();
        loc = sm.getSpellingLoc(loc);
        if (loc.isInvalid() || sm.isInSystemHeader(loc)) {
            return false;
        }
        const std::string file = path_of(loc);
        return StringRef(file).startswith(root_) && !StringRef(file).contains("/build/");
    }

    // The file's whole path, however it was reached (-I folders are relative).
    std::string path_of(SourceLocation loc) const {
        const SourceManager& sm = context_.getSourceManager();
        const FileEntry* entry = sm.getFileEntryForID(sm.getFileID(loc));
        if (entry == nullptr) {
            return {};
        }
        const StringRef real = entry->tryGetRealPathName();
        return real.empty() ? entry->getName().str() : real.str();
    }

    // Whether the reported line, or the comment right above it, says why
    // it is safe.
    bool excused(SourceLocation loc, const char* marker) const {
        const SourceManager& sm = context_.getSourceManager();
        const FileID file = sm.getFileID(loc);
        bool invalid = false;
        const StringRef text = sm.getBufferData(file, &invalid);
        if (invalid) {
            return false;
        }
        auto line_text = [&](unsigned l) {
            const unsigned offset = sm.getFileOffset(sm.translateLineCol(file, l, 1));
            const StringRef rest = text.substr(offset);
            return rest.substr(0, rest.find('\n'));
        };
        unsigned line = sm.getSpellingLineNumber(loc);
        if (line_text(line).contains(marker)) {
            return true;
        }
        while (line > 1 && line_text(line - 1).ltrim().startswith("//")) {
            --line;
            if (line_text(line).contains(marker)) {
                return true;
            }
        }
        return false;
    }

    void report(SourceLocation loc, const char* marker, const std::string& text) {
        const SourceManager& sm = context_.getSourceManager();
        loc = sm.getSpellingLoc(loc);
        if (!ours(loc) || excused(loc, marker)) {
            return;
        }
        std::string file = path_of(loc);
        if (StringRef(file).startswith(root_)) {
            file = file.substr(root_.size());
        }
        const std::string where = file + ":" + std::to_string(sm.getSpellingLineNumber(loc)) + ":" +
                                  std::to_string(sm.getSpellingColumnNumber(loc));
        if (reported_.insert(where).second) {
            llvm::errs() << where << ": " << text << " (or say why it is safe: \"" << marker
                         << " ...\")\n";
        }
    }

    ASTContext& context_;
    std::string root_;
    std::set<std::string> reported_;
};

class Consumer : public ASTConsumer {
  public:
    explicit Consumer(std::string root) : root_(std::move(root)) {}
    void HandleTranslationUnit(ASTContext& context) override {
        Checker checker(context, root_);
        checker.TraverseDecl(context.getTranslationUnitDecl());
    }

  private:
    std::string root_;
};

class Action : public PluginASTAction {
  protected:
    std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance&, llvm::StringRef) override {
        return std::make_unique<Consumer>(root_);
    }
    bool ParseArgs(const CompilerInstance&, const std::vector<std::string>& args) override {
        for (const auto& a : args) {
            if (a.rfind("root=", 0) == 0) {
                root_ = a.substr(5);
            }
        }
        return true;
    }
    ActionType getActionType() override { return AddAfterMainAction; }

  private:
    std::string root_ = "/";
};

}  // namespace

static FrontendPluginRegistry::Add<Action> registered("coroutine-check",
                                                      "reports coroutine shapes GCC 12 gets wrong");
