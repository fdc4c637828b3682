// Linux stand-in for the desktops: one scriptable input desktop for the
// whole process, and a count of the handles the follower holds open.
#pragma once

#include <string>

namespace bureau_entree::simulation {

// The name of the input desktop from now on; "" makes opening it fail.
// Starts as "Default".
void definirBureauEntree(const std::string& nom);
// Attaching fails with this code from now on; 0 accepts again.
void refuserRattachement(unsigned long erreur);
// Desktop handles opened and not yet closed.
int bureauxOuverts();

}  // namespace bureau_entree::simulation
