// Checks for a launcher update. Resolves to null when there is none; this build
// carries no updater yet, so there never is one.
export async function check() {
    return null;
}
