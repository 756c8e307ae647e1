#include "server/api/handler.h"
#include "server/middleware/auth.h"

namespace qor::api {

void RegisterRoutes(http::Router& router, const std::shared_ptr<Handler>& h) {
  // Each route holds the shared Handler; it lives as long as the router.
  auto op = [h](void (Handler::*method)(http::Context&)) {
    return [h, method](http::Context& ctx) { ((*h).*method)(ctx); };
  };

  auto auth = router.Group("/api/auth");
  auth.POST("/login", op(&Handler::Login), "Login");

  auto admin = router.Group("/api/admin", {middleware::AuthJWT(h->Cfg)});
  admin.GET("/profile", op(&Handler::GetProfile), "GetProfile");
  admin.PUT("/profile/password", op(&Handler::ChangePassword), "ChangePassword");
}

}  // namespace qor::api
