// Which tour clips exist, by interface language and step, with the asset each one is
// stored under. The page build writes the real table in place of this empty one.
export const CLIPS = {};
