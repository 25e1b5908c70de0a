// The product's name and words, shown by the Settings page and the Help overlay.
export const productInfo = {
  name: 'Tessary',
  tagline: 'Your offline photo catalog',
  domain: 'morvane.com',
};
