// Route groups of the app catalogue, each beside the code it drives.
#pragma once

#include <memory>

#include "apps/catalogue.h"
#include "core/settings.h"
#include "http/routes.h"

namespace zel::apps {

using CataloguePtr = std::shared_ptr<const Catalogue>;

void addListRoutes(http::Routes& routes, CataloguePtr cat);                          // list, default
void addLaunchRoutes(http::Routes& routes, CataloguePtr cat, const Settings& s);    // launch*
void addInstallRoute(http::Routes& routes, CataloguePtr cat);                       // install
void addEditRoutes(http::Routes& routes, CataloguePtr cat);                         // delete, wrapper
void addRestartRoute(http::Routes& routes, const Settings& s);                      // restart

}  // namespace zel::apps
